#pragma once
// Every row record and data-access function of the panel's tables.

#include "models/cloudflare.hpp"
#include "models/emailserver.hpp"
#include "models/relay.hpp"
#include "models/server.hpp"
#include "models/session.hpp"
#include "models/user.hpp"
