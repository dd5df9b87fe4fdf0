// Fills the three pickers from the test catalog served by the loopback cloud (catalog
// pages, thumbnails and category pictures through the real store and artwork cache), shows
// each in a real window and writes PNGs at two sizes into the folder given on the command
// line. Exit status 0 when the catalog, its artwork and every picture arrived.

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <vector>

#include "app/account/effect_favorites.hpp"
#include "app/backend/artwork_cache.hpp"
#include "app/backend/catalog_store.hpp"
#include "app/editor/pickers/catalog_browser.hpp"
#include "app/editor/pickers/category_picker.hpp"
#include "app/editor/pickers/effect_browser.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/library/model_pedal_artwork.hpp"
#include "app/shell/desktop_theme.hpp"
#include "pedalboard/model_renderers.hpp"
#include "picker_catalog.hpp"

namespace {

using namespace orvex::plugin;
namespace catalog = orvex::catalog;

// Builds a fixed set of library entries, downloads a catalog with its pictures, and hands both to
// three picker pages that are photographed one after the other. Small helpers make the local
// entries, and the application object owns everything else. Starting up loads the data, fills the
// pages and opens the window; then a queue of small steps is built and a timer runs one step per
// tick. Problems are counted instead of ending the run, and the count decides the exit status once
// the queue is empty. Shutdown takes the objects apart in an order that leaves no pointer
// dangling.
LibraryEffect entry(int n, juce::String name) {
    LibraryEffect e;
    // Adding 0x1000 keeps the number at four hexadecimal digits, so the id is 64 characters long,
    // like a written SHA-256: n = 1 gives sixty zeros and then 1001. Entries stay distinct as long
    // as their n differs.
    e.id = std::string(60, '0') + juce::String::toHexString(0x1000 + n).toStdString();
    e.name = std::move(name);
    return e;
}

// Gives a plain entry a binding to a catalog effect. The binding repeats the entry's own id as its
// effect_sha256, so n decides both, and the name comes from the effect.
LibraryEffect copy_of(int n, catalog::Effect const& effect) {
    auto e = entry(n, juce::String::fromUTF8(effect.name.c_str()));
    auto b = std::make_shared<catalog::Binding>();
    b->effect_sha256 = e.id;
    b->effect = effect;
    b->owned_download = true;
    e.binding = std::move(b);
    return e;
}

// A model entry of the built-in renderer of its kind, so that its face can be drawn.
LibraryEffect model_entry(int n, juce::String name, std::string kind) {
    auto e = entry(n, std::move(name));
    // Replaces the id that entry() made, so n survives only in the asset's sha256 below. Any kind
    // other than "ir" gets the NAM renderer. The kind is compared here before it is moved into the
    // asset, and that order must stay.
    e.id = std::string(kind == "ir" ? orvex::appliance::model_renderers::first_ir_renderer_identity()
                                    : orvex::appliance::model_renderers::nam_renderer_identity());
    orvex::appliance::AssetReference a;
    a.kind = std::move(kind);
    a.sha256 = std::string(60, 'a') + juce::String::toHexString(0x1000 + n).toStdString();
    a.size_bytes = 4096;
    e.asset = a;
    return e;
}

// JUCE calls initialise, the posted run, the timer callbacks and shutdown on the message thread,
// so the queue and the failure count need no lock.
class ScreenshotApp : public juce::JUCEApplication {
public:
    juce::String const getApplicationName() override { return "orvex-picker-screenshots"; }
    juce::String const getApplicationVersion() override { return "1"; }
    // Lets several runs go on side by side; JUCE would otherwise end a second instance in favour
    // of the running one.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(juce::String const& command_line) override {
        // The whole command line is one folder path, so spaces in it do no harm and surrounding
        // quotes are removed. juce::File expects an absolute path.
        folder = juce::File(command_line.unquoted().trim());
        folder.createDirectory();
        look = std::make_unique<DesktopTheme>();
        // The editor's colours for standard controls.
        using C = std::pair<int, juce::uint32>;
        for (auto [id, argb] : {C{juce::ResizableWindow::backgroundColourId, 0xff1c191a},
                                C{juce::TextButton::buttonColourId, 0xff333132}, C{juce::TextButton::buttonOnColourId, 0xff6976f5},
                                C{juce::TextButton::textColourOffId, 0xfff5f5f5}, C{juce::ComboBox::backgroundColourId, 0xff292526},
                                C{juce::ComboBox::textColourId, 0xfff5f5f5}, C{juce::PopupMenu::backgroundColourId, 0xff292526},
                                C{juce::PopupMenu::textColourId, 0xfff5f5f5}})
            look->setColour(id, juce::Colour(argb));
        // Installed before any page or window is created, so that they pick up these colours. JUCE
        // does not take ownership, which is why shutdown clears the default before it frees the
        // theme.
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        load_catalog();
        fill_pages();
        window = std::make_unique<juce::DocumentWindow>("Pickers", juce::Colour(0xff1c191a), 0);
        window->setUsingNativeTitleBar(true);
        window->setVisible(true);
        // Posted rather than called, so that initialise returns and the message loop is running
        // before the steps are queued.
        juce::MessageManager::callAsync([this] { run(); });
    }

    // The order matters: the timer stops first so that no step touches a freed page, the window
    // and the holder let go of components they do not own, and only then are the pages destroyed.
    // The theme follows once nothing uses it, and the data folder goes after the server in whose
    // folder it lies.
    void shutdown() override {
        ticker.stopTimer();
        if (window) window->clearContentComponent();
        holder.removeAllChildren();
        window.reset();
        catalog_page.reset();
        effect_page.reset();
        category_page.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        server.reset();
        std::filesystem::remove_all(data);
    }

    void systemRequestedQuit() override { quit(); }

private:
    // Notes the problem and lets the run continue, so one run can report several. step() turns the
    // count into the exit status.
    void fail(std::string const& why) {
        std::cerr << why << "\n";
        ++failures;
    }

    // The catalog is served and the settings are installed before the first request goes out. The
    // number of effects that arrive is compared with the number served, and then the pictures are
    // fetched effect by effect.
    void load_catalog() {
        server = std::make_unique<backend::testing::CloudServer>();
        effects = orvex::plugin::testing::picker_catalog();
        orvex::plugin::testing::serve_picker_catalog(*server, effects);
        server->install_settings();
        data = server->folder() / "data";
        auto const catalog_folder = juce::File(juce::String((data / "Catalog").string()));
        result = backend::CatalogStore(catalog_folder).refresh(backend::https_get, nullptr, nullptr);
        if (result.page.effects.size() != effects.size()) fail("the catalog did not arrive: " + result.message.toStdString());
        backend::ArtworkCache const cache(catalog_folder.getChildFile("Artwork"));
        for (auto const& e : result.page.effects) {
            auto image = cache.thumbnail(e, true, backend::https_get, nullptr);
            if (!image.isValid()) fail("no thumbnail for " + e.name);
            // Stored even when invalid, so the later lookups by effect id find an entry for each
            // effect of the result.
            thumbnails[e.id] = image;
            // Trimmed and upper-cased, so "Delay" and " delay" share one picture. The first effect
            // of a category supplies the address, and later ones skip the fetch, even if that
            // picture failed.
            auto const key = juce::String::fromUTF8(e.category.c_str()).trim().toUpperCase();
            if (!art.contains(key)) {
                auto card = cache.category_card(e.category_art_url, true, backend::https_get, nullptr);
                if (!card.isValid()) fail("no category picture for " + e.category);
                art[key] = card;
            }
        }
    }

    void fill_pages() {
        auto const& fx = result.page.effects;
        if (fx.size() < 12) return;
        // Covers the kinds of local entry: two copies of catalog effects, one entry with neither
        // binding nor asset, and one model for each renderer. The numbers 1 to 5 keep the
        // generated hashes apart.
        std::vector<LibraryEffect> locals = {copy_of(1, fx[0]), copy_of(2, fx[4]), entry(3, "My Boost"),
                                             model_entry(4, "Plexi Crunch", "nam"), model_entry(5, "Greenback 4x12", "ir")};
        std::map<std::string, juce::Image> cards;
        cards[library_identity(locals[0])] = thumbnails[fx[0].id];
        cards[library_identity(locals[1])] = thumbnails[fx[4].id];
        // The model entries show their drawn faces, as the library feed makes them.
        for (auto const& model : {locals[3], locals[4]}) {
            auto const face = prepare_model_artwork(model, juce::File());
            if (face == nullptr) fail("no face for " + model.name.toStdString());
            // Without a face the image stays invalid, so a missing face adds two failures, one for
            // the face and one for the thumbnail.
            auto image = face != nullptr ? pedal_thumbnail(*face) : juce::Image();
            if (!image.isValid()) fail("no thumbnail for " + model.name.toStdString());
            cards[library_identity(model)] = image;
        }
        // Mixes a catalog effect without a local copy, a model entry, and a catalog effect that
        // also has a copy. Both browsers get the same set.
        std::set<std::string> favorites = {EffectFavorites::key(fx[1]), EffectFavorites::key(locals[3]),
                                           EffectFavorites::key(fx[4])};

        catalog_page = std::make_unique<CatalogBrowser>();
        auto& c = *catalog_page;
        // These callbacks are deliberately empty: if the page calls one while it is being
        // photographed, nothing happens.
        c.on_discover_models = [] {};
        c.on_import_file = [] {};
        c.on_add_local = [](LibraryEffect const&) {};
        c.on_toggle_favorite = [](std::string, bool) {};
        c.on_sign_in = [] {};
        c.on_link_artwork = [](orvex::catalog::Effect const&, LibraryEffect const&) {};
        c.set_unified_picker(true);
        c.set_online_enabled(true);
        c.favorites = favorites;
        c.local_thumbnails = cards;
        c.set_results(result, false);
        // The first two have copies in locals, while fx[6] has none. The link picture at the end
        // of run() depends on such an owned effect without a copy.
        c.set_owned_effects({fx[0], fx[4], fx[6]});
        c.set_local_effects(locals, {});
        for (auto const& e : c.catalog.page.effects) c.set_thumbnail(e, thumbnails[e.id], CatalogBrowser::ThumbnailSource::cached);

        effect_page = std::make_unique<EffectBrowser>();
        auto& b = *effect_page;
        LibraryScan scan;
        scan.effects = locals;
        b.favorites = favorites;
        b.local_thumbnails = cards;
        b.set_results(scan);

        category_page = std::make_unique<CategoryPicker>();
        auto& p = *category_page;
        p.set_unified_picker(true);
        juce::StringArray names;
        for (auto const& e : fx) {
            auto const n = juce::String::fromUTF8(e.category.c_str());
            // The comparison ignores case, so spellings that differ only in case give one
            // category.
            if (!names.contains(n, true)) names.add(n);
        }
        p.set_categories(names);
        for (auto const& [key, image] : art) p.set_art(key, image);
        std::size_t with_art = 0;
        // A banner counts only if its kind is 6 and its text is a key of art, that is, a trimmed
        // upper-case category name. The total must match the number of distinct names.
        for (auto const& banner : p.banners) with_art += banner->kind() == 6 && art.contains(banner->getButtonText()) ? 1 : 0;
        if (with_art != static_cast<std::size_t>(names.size())) fail("category cards without their picture");
    }

    // Only queues work; nothing is drawn until the timer ticks. Two sizes by three pages by three
    // steps make 18 entries, and the link picture adds three more, for seven PNG files in all.
    void run() {
        struct Page {
            juce::Component* page;
            char const* name;
        };
        std::vector<Page> const pages = {{catalog_page.get(), "add-effect"}, {effect_page.get(), "local-effects"},
                                         {category_page.get(), "categories"}};
        for (auto size : {std::pair{990, 640}, std::pair{1400, 900}})
            for (auto const& p : pages) {
                // size and p are captured by value because the step runs long after this function
                // and its page list are gone. The page pointer inside p stays valid until
                // shutdown, which stops the timer first.
                steps.push_back([this, size, p] {
                    holder.removeAllChildren();
                    holder.addAndMakeVisible(p.page);
                    window->setContentNonOwned(&holder, false);
                    window->setContentComponentSize(size.first, size.second);
                    // Called by hand because a component is told of a resize only when its size
                    // changes. The second page at 990x640 would otherwise keep its old bounds.
                    holder.resized();
                });
                steps.push_back([this, p] {
                    // Select once laid out, as a user would.
                    if (p.page == catalog_page.get()) catalog_page->grid.selectRow(1);
                    if (p.page == effect_page.get()) effect_page->grid.selectRow(0);
                });
                steps.push_back([this, size, p] {
                    snapshot(holder, juce::String::formatted("pickers-%s-%dx%d.png", p.name, size.first, size.second));
                });
            }
        // An owned catalog effect without a copy: its artwork and controls can be linked to a
        // chosen local effect.
        steps.push_back([this] {
            holder.removeAllChildren();
            holder.addAndMakeVisible(catalog_page.get());
            window->setContentNonOwned(&holder, false);
            window->setContentComponentSize(990, 640);
            holder.resized();
        });
        steps.push_back([this] {
            auto& c = *catalog_page;
            // Stops at the first row that has a catalog effect, is owned and has no local entry.
            for (std::size_t i = 0; i < c.rows.size(); ++i)
                if (c.rows[i].effect != nullptr && c.rows[i].owned && c.rows[i].local == nullptr) {
                    c.grid.selectRow(static_cast<int>(i));
                    break;
                }
            // The synchronous notification runs the box's change handlers before the call returns,
            // so the next line sees the button in its new state. Combo box ids start at 1, since 0
            // means that nothing is selected.
            c.link_target_box.setSelectedId(1, juce::sendNotificationSync);
            if (!c.link_button.isVisible() || !c.link_button.isEnabled()) fail("no link button for an owned effect");
        });
        steps.push_back([this] { snapshot(holder, "pickers-add-effect-link-990x640.png"); });
        // Must be set before the timer starts, because the callback uses it unchecked.
        ticker.owner = this;
        ticker.startTimer(100);
    }

    void step() {
        if (next < steps.size()) {
            // The index moves on before the step runs. One step per tick lets the message loop
            // handle layout and repaints between arranging, selecting and photographing.
            steps[next++]();
            return;
        }
        ticker.stopTimer();
        if (catalog_page && catalog_page->rows.size() != 15) fail("the catalog page shows " + std::to_string(catalog_page->rows.size()) + " rows");
        std::cout << "picker screenshots in " << folder.getFullPathName() << ", failures " << failures << std::endl;
        // Set before quit(), so that the finished process reports it.
        setApplicationReturnValue(failures == 0 ? 0 : 1);
        quit();
    }

    void snapshot(juce::Component& page, juce::String const& name) {
        // An empty component has no pixels to copy, so this is reported by name instead of
        // reaching the PNG writer.
        if (page.getWidth() <= 0 || page.getHeight() <= 0) {
            fail("nothing to take a picture of for " + name.toStdString());
            return;
        }
        // At a scale of 1.0 the picture has one pixel per component unit, so a 990x640 page gives
        // a 990x640 file.
        auto const image = page.createComponentSnapshot(page.getLocalBounds(), true, 1.0f);
        if (!orvex::testing::write_png_file(image, folder.getChildFile(name))) fail("could not write " + name.toStdString());
    }

    // The editor's page area: a dark stage that lays its one page out over its whole size.
    struct Holder : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff1c191a)); }
        void resized() override {
            for (auto* c : getChildren()) c->setBounds(getLocalBounds());
        }
    };

    struct Ticker : juce::Timer {
        ScreenshotApp* owner = nullptr;
        void timerCallback() override { owner->step(); }
    };

    juce::File folder;
    std::filesystem::path data;
    std::unique_ptr<DesktopTheme> look;
    std::unique_ptr<backend::testing::CloudServer> server;
    std::vector<catalog::Effect> effects;
    backend::CatalogResult result;
    std::map<std::uint32_t, juce::Image> thumbnails;
    std::map<juce::String, juce::Image> art;
    std::unique_ptr<CatalogBrowser> catalog_page;
    std::unique_ptr<EffectBrowser> effect_page;
    std::unique_ptr<CategoryPicker> category_page;
    // Shows the pages without owning them; the unique pointers above do.
    Holder holder;
    std::unique_ptr<juce::DocumentWindow> window;
    std::vector<std::function<void()>> steps;
    std::size_t next = 0;
    int failures = 0;
    Ticker ticker;
};

}  // namespace

START_JUCE_APPLICATION(ScreenshotApp)
