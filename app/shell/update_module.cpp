/*
 * Connects the application's single entry point to the updater through one process-wide Module. A
 * check must be on the message thread and find a complete configuration; the policy, driver and
 * updater are then built on first use and kept for later checks. A further request during a
 * session goes to the driver instead of starting another check.
 */
#include "app/shell/update_module.hpp"

#include "app/shell/data_folder.hpp"
#include "app/shell/update/pellion_driver.hpp"
#include "app/shell/update/update_settings.hpp"

namespace orvex::plugin {
namespace update {
namespace {

// The module's singletons: created by prepare_controller, kept until the process ends (or
// until new settings are installed).
struct Module {
    UpdateSettings settings = default_update_settings();
    std::shared_ptr<OrvexStandalonePellionDriver> driver;
    std::unique_ptr<OrvexStandalonePellionPolicy> policy;
    std::unique_ptr<Updater> updater;
};

Module& module() {
    static Module* instance = new Module();  // never destroyed: outlives every window
    return *instance;
}

bool on_message_thread() {
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

bool bundle_configured() {
    const Module& m = module();
    return update::configured_bundle(m.settings.installed, m.settings.built_in) == ConfigurationState::complete;
}

bool prepare_controller() {
    Module& m = module();
    // An existing updater is reused, so a running session survives repeated requests.
    if (m.updater != nullptr) return true;
    m.policy = std::make_unique<OrvexStandalonePellionPolicy>(m.settings.installed.feed_url);
    m.driver = std::make_shared<OrvexStandalonePellionDriver>();
    m.policy->driver = m.driver;
    AppcastUpdaterSettings settings;
    settings.configuration = m.settings.installed;
    settings.download_folder = m.settings.download_folder != juce::File()
                                   ? m.settings.download_folder
                                   : shell::library_parent_folder().getChildFile("Updates");
    settings.installer = m.settings.installer;
    // The updater keeps references to the policy and driver, so both must exist before it and be
    // released after it.
    m.updater = make_appcast_updater(std::move(settings), *m.policy, *m.driver);
    std::string error;
    // A failed start clears all three objects, so the next request builds them afresh instead of
    // finding a half-made set.
    if (!m.updater->start(error)) {
        m.updater.reset();
        m.policy.reset();
        m.driver.reset();
        return false;
    }
    return true;
}

}  // namespace

UpdateSettings default_update_settings() {
    UpdateSettings settings;
    Configuration built_in;
    built_in.enabled = ORVEX_UPDATE_ENABLED != 0;
    built_in.feed_url = ORVEX_UPDATE_FEED_URL;
    built_in.public_key = ORVEX_UPDATE_PUBLIC_KEY;
    built_in.require_signed_feed = true;
    built_in.verify_before_extraction = true;
    built_in.current_version = ORVEX_APPLICATION_VERSION;
    settings.built_in = built_in;
    // Both sides start out equal, so by default the comparison of address and key cannot give a
    // mismatch; settings passed to configure_updates can differ.
    settings.installed = built_in;
    return settings;
}

void configure_updates(UpdateSettings settings) {
    Module& m = module();
    // The updater goes first: its destructor joins the worker and silences queued steps while the
    // policy and driver it refers to still exist.
    m.updater.reset();
    m.policy.reset();
    m.driver.reset();
    m.settings = std::move(settings);
}

ConfigurationState update_configuration_state() {
    const Module& m = module();
    return update::configured_bundle(m.settings.installed, m.settings.built_in);
}

// The module keeps ownership, so the pointer must not be held across configure_updates, which
// releases the module's driver.
OrvexStandalonePellionDriver* update_driver() { return module().driver.get(); }

}  // namespace update

bool native_update_available() { return true; }

bool check_for_native_update() {
    try {
        if (!update::on_message_thread()) return false;
        if (!update::bundle_configured() || !update::prepare_controller()) return false;
        update::Module& m = update::module();
        if (m.updater->can_check_for_updates()) {
            m.updater->check_for_updates();
        } else {
            m.driver->show_update_in_focus();
        }
        return true;
    } catch (...) {
        // Callers see an exception from preparing or starting the check as a plain "not started".
        return false;
    }
}

}  // namespace orvex::plugin
