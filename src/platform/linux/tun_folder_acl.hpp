#pragma once
// The access list of an account's folder of engine links: root keeps full
// access, that one uid may read and enter it, nobody else anything. One table
// gives both the text setfacl is handed and the kernel's stored form that a
// start compares, so the two cannot drift apart.

#include <string>
#include <string_view>

#include <sys/types.h>

namespace ravu2::platform::linux {

// setfacl's text for the folder kept for `uid`: "u::rwx,u:<uid>:r-x,g::---,m::r-x,o::---".
// `uid` is text so the root step can put a uid of its own in the same place.
std::string kept_folder_acl_text(std::string_view uid);

// The same text cut where the uid goes: before + uid + after.
struct KeptFolderAclAroundUid {
    std::string before, after;
};
KeptFolderAclAroundUid kept_folder_acl_around_uid();

// The kernel's stored form ("system.posix_acl_access") of that list for `uid`.
std::string kept_folder_acl_xattr(uid_t uid);

// Whether `stored` is exactly that list. The owner's own bits are not compared
// (root may narrow them), nor the unused id of entries that name no account.
bool kept_folder_acl_matches(std::string_view stored, uid_t uid);

}  // namespace ravu2::platform::linux
