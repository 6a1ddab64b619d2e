#include "app/run.hpp"

int main(int argc, char** argv) {
    return qm::app::run(argc, argv);
}
