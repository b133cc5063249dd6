// The page's fixed texts.
export const texts = Object.freeze({
  title: "Ondrel",
  connecting: "Connecting...",
  running: "Ondrel is running",
  notResponding: "Server not responding",
  pluginCardTitle: "Open Figma Plugin",
  pluginCardSubtitle: "Use Ondrel inside Figma to analyze your designs",
  openAtLogin: "Open at Login",
  confirmText: "If you turn this off, you'll need to manually launch Ondrel each time you want to use it.",
  cancel: "Cancel",
  turnOff: "Turn Off",
  feedback: "Feedback",
  version: "v0.2.0",
  logoAlt: "Ondrel",
});
