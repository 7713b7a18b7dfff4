export { SettingsScreen } from "./components/SettingsScreen";
export { VocabularyPage } from "./components/VocabularyPage";
