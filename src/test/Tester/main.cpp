/*
 * Entry point that hands the command line to the tester's main.
 */
#include "vt_main.h"

int main(int argc, char** argv)
{
    return Tester::main(argc, argv);
}
