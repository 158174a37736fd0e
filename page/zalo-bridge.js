// Injected into every Zalo page load.
