/*
 * Hands the process's arguments to the application's entry point and returns its status.
 */
#include "app/serve.hpp"

int main(int argc, char** argv) { return drovanel::app::main(argc, argv); }
