#include "main/startup.h"

int main(int argc, char** argv) { velmo::run_shell(argc, argv); }
