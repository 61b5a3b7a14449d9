// placeholder
int placeholder_unused;
