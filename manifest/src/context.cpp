// Filled in by the manifest.
