// Filled in by the sign-in library.
