// Link status replies and what they mean, shared by the parser's test and the client's
// test over the cloud stand-in.
#pragma once

namespace orvex::tone3000_test {

struct LinkStatusCase {
    const char* reply;
    int linked;  // 1 linked, 0 not linked, -1 refused
};

// Every reply here is a non-empty body the stand-in can serve.
inline constexpr LinkStatusCase link_status_cases[] = {
    {R"({"isLinked": true})", 1},
    {R"({"data": {"isLinked": false}, "count": 1, "status": 0})", 0},
    {R"({"data": {}, "count": 1})", 0},
    {R"({})", 0},
    {R"({"data": {"isLinked": true}})", -1},
    {R"({"status": 1, "isLinked": true})", -1},
    {R"({"data": {"isLinked": true}, "count": 2})", -1},
    {R"({"data": {"isLinked": true}, "count": 1.0})", -1},
    {R"({"isLinked": "yes"})", -1},
    {R"({"data": [], "count": 1})", -1},
    {R"([])", -1},
    {"not json", -1},
};

}  // namespace orvex::tone3000_test
