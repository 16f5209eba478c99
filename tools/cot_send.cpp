// Placeholder until cot-send lands.
#include <cstdio>
int main()
{
	std::fprintf(stderr, "cot-send: not built yet\n");
	return 1;
}
