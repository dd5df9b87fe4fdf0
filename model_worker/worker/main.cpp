#include "worker.hpp"

int main(int argc, char**) { return orvex::model_worker::run(argc); }
