// starhaul.cpp
int main() { return 0; }
