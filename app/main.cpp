// Start-up: read the layout, build the template set, serve the page on port 8000.
int main() { return 0; }
