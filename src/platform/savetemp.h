// Temporary files of saves that go through a rename. Every save names its temporary the same way,
// so that one left by a killed save can be recognised and removed by any later save in its folder.
// A save to a symbolic link writes the file the link leads to (the link stays), and the new file
// takes the old one's permissions, owner and group.
#pragma once

#include <filesystem>
#include <system_error>

// The file a save to Target replaces: Target itself, or where its chain of symbolic links ends
// (also when that file does not exist yet). Empty for a chain that loops or is too long.
std::filesystem::path IESaveDestination(const std::filesystem::path& Target);

// Clears stale temporaries (those whose process no longer exists) in the folder of Target's
// destination, then makes a new, empty temporary "<name>.~<pid>-<n>.tmp" beside the destination
// (the final rename stays on one file system) and returns its name. Nobody else may read it while
// it is written over an existing file; a new file gets the permissions the process's umask gives.
// Throws EFCreateError naming Target and the reason when it cannot be made, with the reason
// reported (IEReportErrno) and left in errno.
std::filesystem::path IECreateSaveTemp(const std::filesystem::path& Target);

// Gives Temp the permissions, owner and group of Target's destination (those the process may set;
// group permissions are dropped when the group cannot be kept) and renames it over the destination.
// On failure Temp is left for the caller to remove and the reason is returned.
std::error_code IECommitSaveTemp(const std::filesystem::path& Temp, const std::filesystem::path& Target);
