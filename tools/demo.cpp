// A small demonstration of what is built so far, until the desktop program exists.
#include <cstdio>

#include "oru/base/log.hpp"

int main() {
    oru::base::init_logging();
    oru::base::logger("oru::demo")->info("demo: the foundation is built; the desktop program is not yet");
    std::puts("oru: foundation build. Run scripts/test for the test suite.");
    return 0;
}
