/*
 * Hands the arguments to runMain and exits with its result.
 */
#include "server/entry.hpp"

int main(int argc, char** argv) { return pellix::runMain(argc, argv); }
