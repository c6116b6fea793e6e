#include "platform/linux/tun_folder_acl.hpp"

#include <cstdint>
#include <iterator>

namespace ravu2::platform::linux {

namespace {

// One line of the list. The kernel stores a 4-byte version (2), then one 8-byte
// entry per line (2-byte tag, 2-byte permission bits, 4-byte id), little-endian,
// in the order owner, named users, owning group, named groups, mask, others.
struct AclLine {
    const char* text_tag;      // "u", "g", "m", "o"
    std::uint16_t kernel_tag;  // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER
    bool names_account;        // the line of the account the folder is kept for
    std::uint16_t perm;        // r = 4, w = 2, x = 1
    bool perm_compared;        // false for root's own bits, which root may narrow
};

constexpr AclLine kKeptFolderAcl[] = {
    {"u", 0x01, false, 07, false},  // owner (root): everything
    {"u", 0x02, true, 05, true},    // the account: read and search
    {"g", 0x04, false, 0, true},    // owning group: nothing
    {"m", 0x10, false, 05, true},   // mask
    {"o", 0x20, false, 0, true},    // others: nothing
};

constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint32_t kNoId = 0xffffffffu;
constexpr std::size_t kHeaderSize = 4, kEntrySize = 8;

std::string perm_text(std::uint16_t perm) {
    return std::string{(perm & 04) ? 'r' : '-', (perm & 02) ? 'w' : '-', (perm & 01) ? 'x' : '-'};
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xffu);
}

}  // namespace

std::string kept_folder_acl_text(std::string_view uid) {
    const auto around = kept_folder_acl_around_uid();
    return around.before + std::string(uid) + around.after;
}

KeptFolderAclAroundUid kept_folder_acl_around_uid() {
    KeptFolderAclAroundUid out;
    bool past_uid = false;
    for (std::size_t i = 0; i < std::size(kKeptFolderAcl); ++i) {
        const AclLine& line = kKeptFolderAcl[i];
        std::string& head = past_uid ? out.after : out.before;
        head += (i > 0 ? "," : "") + std::string(line.text_tag) + ":";
        past_uid = past_uid || line.names_account;  // the uid goes between the tag and the bits
        (past_uid ? out.after : out.before) += ":" + perm_text(line.perm);
    }
    return out;
}

std::string kept_folder_acl_xattr(uid_t uid) {
    std::string out;
    put_le(out, kAclVersion, 4);
    for (const AclLine& line : kKeptFolderAcl) {
        put_le(out, line.kernel_tag, 2);
        put_le(out, line.perm, 2);
        put_le(out, line.names_account ? static_cast<std::uint32_t>(uid) : kNoId, 4);
    }
    return out;
}

bool kept_folder_acl_matches(std::string_view stored, uid_t uid) {
    const std::string want = kept_folder_acl_xattr(uid);
    if (stored.size() != want.size() || stored.substr(0, kHeaderSize) != std::string_view(want).substr(0, kHeaderSize)) return false;
    for (std::size_t i = 0; i < std::size(kKeptFolderAcl); ++i) {
        const AclLine& line = kKeptFolderAcl[i];
        const std::size_t at = kHeaderSize + kEntrySize * i;
        auto same = [&](std::size_t offset, std::size_t bytes) {
            return stored.substr(at + offset, bytes) == std::string_view(want).substr(at + offset, bytes);
        };
        if (!same(0, 2) || (line.perm_compared && !same(2, 2)) || (line.names_account && !same(4, 4))) return false;
    }
    return true;
}

}  // namespace ravu2::platform::linux
