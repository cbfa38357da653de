// vn_subject: the shipped agent, without a fault filter.
#include "vn_subject.h"

int main(int argc, char **argv)
{
    return vn_subject_main(argc, argv, nullptr);
}
