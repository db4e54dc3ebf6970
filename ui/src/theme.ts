// Branding colours onto the document, and the choice of theme and language at start.
import type { Language } from "./i18n";

export type Theme = "dark" | "light";

export interface ThemeColors {
  bg: string;
  surface: string;
  surfaceAlt: string;
  text: string;
  muted: string;
  border: string;
}

export interface BrandColors {
  primary: string;
  primaryHover: string;
  accent: string;
  success: string;
  warning: string;
  danger: string;
  light: ThemeColors;
  dark: ThemeColors;
}

/** The brand record as `get_branding` answers it. */
export interface Branding {
  appName: string;
  shortName: string;
  viewerName: string;
  company: string;
  clientWindowTitle: string;
  viewerWindowTitle: string;
  unifiedWindowTitle: string;
  logoText: string;
  colors: BrandColors;
}

/** The stored choice when valid, else "light" only when configured so, else dark. */
export function chooseTheme(stored: string | null, configured: string | null | undefined): Theme {
  if (stored === "light" || stored === "dark") return stored;
  return configured === "light" ? "light" : "dark";
}

/** The stored choice when valid, else English only when configured so, else Turkish. */
export function chooseLanguage(stored: string | null, configured: string | null | undefined): Language {
  if (stored === "en" || stored === "tr") return stored;
  return configured === "en" ? "en" : "tr";
}

export function applyTheme(branding: Branding, theme: Theme): void {
  const c = branding.colors;
  const t = theme === "light" ? c.light : c.dark;
  const root = document.documentElement;
  const props: [string, string][] = [
    ["--hv-bg", t.bg],
    ["--hv-surface", t.surface],
    ["--hv-surface-alt", t.surfaceAlt],
    ["--hv-text", t.text],
    ["--hv-muted", t.muted],
    ["--hv-border", t.border],
    ["--hv-primary", c.primary],
    ["--hv-primary-hover", c.primaryHover],
    ["--hv-accent", c.accent],
    ["--hv-success", c.success],
    ["--hv-warning", c.warning],
    ["--hv-danger", c.danger],
  ];
  for (const [name, value] of props) root.style.setProperty(name, value);
  root.setAttribute("data-theme", theme);
  document.body?.setAttribute("data-theme", theme);
}
