// ovractl: the command-line client of the ovra service.
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "InterruptWatcher.h"
#include "ovractl/Commands.h"

int main(int argc, char** argv) {
    std::stop_source stop;
    const ovractl::InterruptWatcher interrupts(stop);  // before any other thread starts
    const std::vector<std::string> args(argv + 1, argv + argc);
    return ovractl::Run(args, std::cout, std::cerr, stop.get_token(), ovractl::StdoutIsTerminal());
}
