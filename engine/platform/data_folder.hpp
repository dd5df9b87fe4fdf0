#pragma once
// The user's data folder "Orvex Audio Desktop", shared by the application and the engine
// service: the application imports effects, models and impulse responses into it and the
// service resolves graph nodes in the same stores.

#include <filesystem>

namespace orvex::platform {

// "<XDG_DATA_HOME>/Orvex Audio Desktop" when XDG_DATA_HOME is an absolute path, else
// "<home>/.local/share/Orvex Audio Desktop" with the home folder of the effective user's
// account (the account database, not the environment). Empty when there is neither.
// Creates nothing.
std::filesystem::path user_data_folder();

// The data folder that earlier versions of some stores derived from the HOME variable,
// "<HOME>/.local/share/Orvex Audio Desktop" (with an absolute HOME, while XDG_DATA_HOME is
// not absolute), when it is not user_data_folder(); else empty. A store that kept files
// there reads them while it has none of its own in user_data_folder(), and only ever
// writes in user_data_folder(), so nothing a user saved is lost. Creates nothing.
std::filesystem::path earlier_user_data_folder();

}  // namespace orvex::platform
