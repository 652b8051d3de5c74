// A DLL under a name that no system has, for the DLL search tests to place
// beside a program, in its current folder or on its search path.
extern "C" __declspec(dllexport) int BesideProbe() { return 1; }
