/*
 * Hands the command line to UpdaterMain and returns its exit status.
 */
#include "service/ServiceMain.h"

int main(int argc, char** argv) { return Korvane::Updater::UpdaterMain(argc, argv); }
