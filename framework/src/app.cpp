// Filled in by the web-view layer.
