// The views and stores under test read any text: the whole dictionary of the
// page's language is there before a test runs, as it is before the main window
// shows (the page starts on the first screen's texts alone).
import { initialLanguage, loadLanguage } from '../../src/lib/i18n/load';

await loadLanguage(initialLanguage());
