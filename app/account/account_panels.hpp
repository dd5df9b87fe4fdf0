#pragma once
// The account page (sign-in, saved login, My effects) and the cloud presets page. Both share
// the one customer account of the process; in a plug-in the account is null and the pages
// hand their work to the standalone application.

#include "app/account/account_panel.hpp"
#include "app/account/cloud_preset_panel.hpp"
