// Where the development service finds its certificate and keys, and what its update offer is signed for. Defined
// in one unit, so that only it depends on where the checkout lies (a compiler cache serves every other unit that
// includes the service's headers to another checkout).
#pragma once

#include <filesystem>
#include <string>

namespace devsvc {

std::filesystem::path dev_cert();        // PEM certificate chain the ingest presents
std::filesystem::path dev_key();         // its PEM private key
std::filesystem::path dev_update_key();  // PEM Ed25519 key the update manifest is signed with
std::string dev_update_platform();       // the platform the manifest's address names
std::string dev_update_context();        // the first line of the signed message

}  // namespace devsvc
