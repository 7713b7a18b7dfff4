import js from "@eslint/js";
import importPlugin from "eslint-plugin-import";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import { existsSync, readdirSync } from "node:fs";
import tseslint from "typescript-eslint";

// Every feature folder present, plus the planned ones, so a new folder is fenced in at once.
const planned = ["account", "dashboard", "review", "settings", "intake", "operations", "affiliate-admin"];
const featuresDir = new URL("./src/features", import.meta.url);
const present = existsSync(featuresDir)
  ? readdirSync(featuresDir, { withFileTypes: true }).filter((entry) => entry.isDirectory()).map((entry) => entry.name)
  : [];
const features = [...new Set([...planned, ...present])];

// Imports go one way: app composes features, features use shared/ and bridge/ and never one
// another, shared/ and bridge/ know nothing above them.
const zones = [
  ...features.map((feature) => ({
    target: `./src/features/${feature}`,
    from: "./src/features",
    except: [`./${feature}`],
    message: "A feature never imports another feature; move the common part to shared/.",
  })),
  { target: "./src/features", from: "./src/app", message: "Features never import the app shell." },
  { target: "./src/shared", from: ["./src/app", "./src/features"], message: "shared/ sits below app and features." },
  { target: "./src/bridge", from: ["./src/app", "./src/features", "./src/shared"], message: "bridge/ is the bottom layer." },
  { target: "./src", from: "./src/testing", except: [], message: "Only tests import the testing helpers." },
];

export default tseslint.config(
  { ignores: ["dist/", "generated/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{js,mjs}"],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    files: ["src/**/*.js"],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { import: importPlugin, "react-hooks": reactHooks },
    settings: { "import/resolver": { typescript: true, node: true } },
    rules: {
      "import/no-restricted-paths": ["error", { zones }],
      "react-hooks/rules-of-hooks": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      "react-hooks/exhaustive-deps": "warn",
      "no-restricted-globals": ["error", { name: "confirm", message: "Use the in-page confirmation prompt." }],
      "no-restricted-properties": [
        "error",
        { object: "window", property: "confirm", message: "Use the in-page confirmation prompt." },
      ],
    },
  },
  {
    // Tests and the test harness may reach the testing helpers and any layer.
    files: ["**/*.test.{ts,tsx}", "src/testing/**", "e2e/**"],
    rules: { "import/no-restricted-paths": "off" },
  },
  {
    files: ["src/bridge/**", "src/shared/**", "src/features/**", "src/app/**"],
    ignores: ["src/bridge/**", "**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "MemberExpression[property.name='vosketraBridge']",
          message: "Only bridge/ touches window.vosketraBridge.",
        },
      ],
    },
  },
);
