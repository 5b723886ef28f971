// The tests' cases of a write through an existing name that may be another
// user's hard link to a file of the user's: the copy over an output and the
// rewrite in place must refuse the same ones, with the same reasons.
#ifndef UTIL_FILES_MORE_LINKS_CASES_H_
#define UTIL_FILES_MORE_LINKS_CASES_H_

#include <sys/types.h>

namespace dioptra {

struct MoreLinksCase {
  const char* what;
  uid_t folder_owner;
  bool linked;
  uid_t file_owner;
  const char* why;  // "" where it is written
};

inline constexpr MoreLinksCase kMoreLinksCases[] = {
    {"a hard link in another user's folder", 65534, true, 0,
     "has 2 links in a folder that is not the user's own"},
    {"another user's file of two links in the user's folder", 0, true, 65534,
     "has 2 links and belongs to another user (uid 65534)"},
    {"the user's own hard link in the user's folder", 0, true, 0, ""},
    {"a file of one link in another user's folder", 65534, false, 0, ""},
};

}  // namespace dioptra

#endif  // UTIL_FILES_MORE_LINKS_CASES_H_
