// The built-in brand record, as `get_branding` answers it, for the tests.
import type { Branding } from "../../src/theme";

export const branding: Branding = {
  appName: "Velmarot", shortName: "Velmarot", viewerName: "Velmarot", company: "Velmarot",
  clientWindowTitle: "Velmarot", viewerWindowTitle: "Velmarot",
  unifiedWindowTitle: "Velmarot - %100 Yerli Yazılım", logoText: "V",
  colors: {
    primary: "#1A73FF", primaryHover: "#0057FF", accent: "#2FD8FF",
    success: "#2BE3A0", warning: "#FFB547", danger: "#FF4D6D",
    light: { bg: "#EEF3FB", surface: "#FFFFFF", surfaceAlt: "#E6EEFA", text: "#0E1153", muted: "#4E6285", border: "#C9D7EE" },
    dark: { bg: "#050B1E", surface: "#0A1838", surfaceAlt: "#0D1F47", text: "#F2F7FF", muted: "#9DB3D6", border: "#1C3A73" },
  },
};
