#pragma once
// The plug-in's side of the companion link to the standalone application. Until the link
// exists this client holds no connection; the editor's panels share it through the
// processor.

namespace orvex::plugin::hosted_commerce {

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
};

}  // namespace orvex::plugin::hosted_commerce
