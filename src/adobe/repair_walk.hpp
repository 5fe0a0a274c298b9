#pragma once

// What the privileged repair does as root in the folder its guard checked and made the working
// folder: every change goes through a descriptor opened without following a link, whose type,
// owner and link count were checked on that descriptor against the name it was opened by, so a
// name renamed meanwhile (a hard link to another owner's file put over a name already looked at)
// cannot redirect a change. Only folders and plain files with a single link are changed; a second
// link could be the name of a file outside the tree.
//
// For each folder or file: the user and system immutable flags are cleared, its access lists are
// removed, it is given to the user and group, and the owner gets read, write and search (a tree:
// search for folders and for files some search bit is set on; a single folder: always).

#include <sys/types.h>

#include <string>

#include "base/result.hpp"

namespace vessa::adobe::macos_repair {

struct WorkingFolderRepair {
  uid_t user = 0;
  gid_t group = 0;
  uid_t owner = 0;         // the working folder's owner, as the guard checked it
  bool recursive = false;  // the folder and everything below it, else the folder alone
};

// Repairs the working folder "." as `request` says. A change that fails is reported and the rest
// still run; the error lists each failure as "{}: {}" (the path below the working folder, the
// system's text), one a line. A working folder that is not a real folder of `owner`: "the
// working folder is not the folder the repair checked".
Status repair_working_folder(const WorkingFolderRepair& request);

// The helper program's command line: "<user> <group> <owner> tree|folder"; none when it is not.
Result<WorkingFolderRepair> parse_repair_arguments(int argc, const char* const* argv);

}  // namespace vessa::adobe::macos_repair
