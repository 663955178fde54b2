#pragma once
// Access to the fields of TIOParamsVals by name, every value as text: the generic path for tools
// that keep parameters as name and value pairs.
//
// Names are matched after control characters are dropped and letters put in capitals; values
// lose their control characters too. Reading an unknown name gives "INVALID PROPERTY"; writing
// one, or a read-only one, changes nothing; a value that is not a number takes the name's default.
#include "imageio/params.h"
#include "platform/ie_types.h"

// The text that GetProperty answers for a name it does not know.
inline constexpr char16_t kInvalidPropertyText[] = u"INVALID PROPERTY";

WideString GetProperty(TIOParamsVals& Params, const WideString& Prop);
void SetProperty(TIOParamsVals& Params, const WideString& Prop, const WideString& Value);
