#include "cli/cli.h"

int main(int argc, char** argv) { return brindlewick::service::run_service(argc, argv); }
