#pragma once
// `drovanel-email reset-2fa EMAIL`: root on the host clears an account's second factor (key,
// recovery codes) when its owner has lost them. The account signs in with its password again.

#include <string_view>

#include "platform/settings.hpp"

namespace drovanel::app {

// The process's exit status; says what happened on standard error.
int runResetTwoFactor(const env::Settings& settings, std::string_view email);

}  // namespace drovanel::app
