// Files, folder browsing, clipboard and chat in a running session (to come).
export async function exchangeSteps(world, what) {}
