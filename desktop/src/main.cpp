/*
 * Passes the process arguments to the application entry and returns its exit status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) {
    return qm::app::entry_main(argc, argv);
}
