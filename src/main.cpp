/*
 * Hands the command line to the server, whose result becomes the exit status.
 */
#include <server.hpp>

int main(int argc, char** argv) {
    return qd::server::main(argc, argv);
}
