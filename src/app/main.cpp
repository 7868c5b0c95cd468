/*
 * Hands the process arguments to app_main and returns its exit status.
 */
#include "app/app_main.h"

int main(int argc, char** argv) {
    return vorna::app::app_main(argc, argv);
}
