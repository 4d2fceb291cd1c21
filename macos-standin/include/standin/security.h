#pragma once
// Security-like App Translocation queries: whether a bundle runs from a translocated copy, and where its
// original lies. Answers come from the scenario's translocation table.
#include "standin/cf.h"
#include "standin/error.h"

namespace standin::security {

/// Sets *is_translocated; false (with *error filled when given) when the query fails.
bool translocate_is_translocated_url(cf::UrlRef url, bool* is_translocated, Error* error);
/// The original location of a translocated URL (+1 reference); null when it has none or the query fails.
cf::UrlRef translocate_create_original_path_for_url(cf::UrlRef url, Error* error);

}  // namespace standin::security
