// The default row colour converter: through the record's ICC profiles when colour management
// applies, else by the fixed formulas.
#include <lcms2.h>

#include "imageio/metadata/icc.h"
#include "imageio/params.h"
#include "platform/settings.h"

void DefaultConvertColor(const void* InputBuffer, TIEColorSpace InputFormat, void* OutputBuffer,
                         TIEColorSpace OutputFormat, int ImageWidth, TIOParamsVals* IOParams) {
  if (ImageWidth <= 0 || !InputBuffer || !OutputBuffer) return;
  if (!IsConvertibleColorSpace(OutputFormat)) return;
  if (IOParams && IsConvertibleColorSpace(InputFormat) && IEGlobalSettings().EnableCMS) {
    // Looked up without creating the record's lazy profiles.
    TIEICC* input = IOParams->HasInputICCProfile() ? &IOParams->InputICCProfile() : nullptr;
    if ((!input || !input->IsValid()) && IOParams->HasDefaultICCProfile()) input = &IOParams->DefaultICCProfile();
    if (input && input->IsValid() && !input->IsApplied()) {
      TIEICC& output = IOParams->OutputICCProfile();
      // Colour management only for outputs in the destination profile's own colour space;
      // other requests (CMYK or Lab for a writer) go by formula.
      if (output.IsValid() && input->CheckTransform(InputFormat) && output.CheckTransform(OutputFormat) &&
          input->Transform(output, InputFormat, OutputFormat, INTENT_PERCEPTUAL, 0, InputBuffer, OutputBuffer,
                           ImageWidth))
        return;
    }
  }
  ConvertColorByFormula(InputBuffer, InputFormat, OutputBuffer, OutputFormat, ImageWidth);
}

void KeepUnappliedInputProfile(TIOParamsVals& Params, TIEBitmap& Bitmap) {
  if (!Params.HasInputICCProfile()) return;
  TIEICC& icc = Params.InputICCProfile();
  // A profile the decoder converted through is spent; one it did not use stays with the pixels.
  if (icc.RawLength() <= 0 || icc.IsTransforming() || icc.IsApplied() || Bitmap.IsEmpty()) return;
  Bitmap.ColorProfile.assign(icc.Raw(), icc.Raw() + icc.RawLength());
}
