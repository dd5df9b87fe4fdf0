// The draft, draft list, prompt review and journal readers over random bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "app/fx_builder/build_journal.hpp"
#include "app/fx_builder/builder_drafts.hpp"
#include "app/fx_builder/prompt_review.hpp"

// Each reader gets the same bytes in its own try block, so a std::exception from one does not keep
// the next from running. Anything that is not a std::exception still escapes and ends the run as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace orvex::plugin::backend;
    std::string const text(reinterpret_cast<char const*>(data), size);
    try { (void)parse_builder_draft(text, true); } catch (std::exception const&) {}
    try { (void)parse_builder_drafts(text); } catch (std::exception const&) {}
    try { (void)parse_prompt_review(text); } catch (std::exception const&) {}
    try { (void)BuildJournal::parse(text, std::string(64, 'a')); } catch (std::exception const&) {}
    return 0;
}
