#pragma once
// The maker's version-control document: whether an update exists and where to
// get it. The last document fetched is kept so that a download can only be
// started for an address it named, and checked against the digest it gave.

#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::updates {

// One download address the document named, with its published SHA-256
// (lower-case hex; none when the document gave no usable digest).
struct PublishedPackage {
    std::string url;
    std::optional<std::string> sha256;
};

struct VersionDocument {
    PublishedPackage download;
    std::optional<PublishedPackage> backup;
};

// The fixed document address with its query.
std::string version_control_url();

// Checks a parsed document and builds the page's answer plus the kept record.
struct VersionAnswer {
    json answer;
    VersionDocument document;
};
Result<VersionAnswer> read_version_document(const json& doc);

// "app:getVersionControl".
Task<Result<json>> get_version_control(App& app);

// The last document that passed the checks; none before the first fetch.
std::optional<VersionDocument> last_version_document();
// The package that the last document named with this exact (normalised) address.
std::optional<PublishedPackage> published_package(const std::string& normalised_url);

}  // namespace ravu2::updates
