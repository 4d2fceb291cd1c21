/*
 * Turns the DEVSVC_ macros, which must be defined when this unit is compiled, into paths and
 * strings.
 */
#include "defaults.h"

namespace devsvc {

std::filesystem::path dev_cert() { return DEVSVC_CERT; }
std::filesystem::path dev_key() { return DEVSVC_KEY; }
std::filesystem::path dev_update_key() { return DEVSVC_UPDATE_KEY; }
std::string dev_update_platform() { return DEVSVC_UPDATE_PLATFORM; }
std::string dev_update_context() { return DEVSVC_UPDATE_CONTEXT; }

}  // namespace devsvc
