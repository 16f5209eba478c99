// Placeholder until the zelq program lands.
#include <cstdio>
int main()
{
	std::fprintf(stderr, "zelq: the program is not built yet\n");
	return 1;
}
