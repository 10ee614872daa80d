/*
 * Hands the command line to run and returns its exit status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return quellmar::run(argc, argv); }
