import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import './styles.css';

const container = document.getElementById('app');
if (!container) throw new Error('#app container missing');
createRoot(container).render(<App />);
