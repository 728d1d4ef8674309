// ovra: the console service beside the tuning GUI.
#include "Startup.h"

int main() { return cmd::amp::Run({}); }
