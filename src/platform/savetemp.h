// Temporary files of saves that go through a rename: every save names its temporary the same way,
// so that one left by a killed save can be recognised and removed by the next save to the target.
#pragma once

#include <filesystem>

// "<name>.~<pid>-<n>.tmp" beside the target (the final rename stays on one file system).
std::filesystem::path IESaveTempName(const std::filesystem::path& Target);

// Removes the temporaries of saves to Target whose process no longer exists.
void IERemoveStaleSaveTemps(const std::filesystem::path& Target);

// Clears stale temporaries of Target, then makes a new, empty temporary beside it with Target's
// permissions (0644 for a new target) and returns its name. Throws EFCreateError naming Target
// and the reason when it cannot be made.
std::filesystem::path IECreateSaveTemp(const std::filesystem::path& Target);
