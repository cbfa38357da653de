// vn_subject_faulty: the agent's test build. The --fault-* options of
// faults.h, then vn_subject itself with the filter they make.
#include <vector>

#include "faults.h"
#include "vn_subject.h"

int main(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    vn_faults faults;
    if (vn_faults_take(&faults, &args))
        return 1;
    vn_agent_fault filter = vn_faults_filter(&faults);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    return vn_subject_main(n, args.data(), &filter);
}
