#version 120
#extension GL_ARB_texture_rectangle : enable
// Neon: the coloured edges, and their glow around them, on black.
uniform sampler2DRect edges;  // the edges at half the size
uniform sampler2DRect glow;   // their blur at an eighth of the size
uniform float inputBrightness;  // 0 to 3: the tubes' brightness
uniform float inputGlow;        // 0 to 2: the light they spread

void main() {
    vec3 tube = texture2DRect(edges, gl_TexCoord[0].st).rgb;
    vec3 light = texture2DRect(glow, gl_TexCoord[1].st).rgb;
    // The tubes burn white at their core as they get bright.
    vec3 c = tube * inputBrightness + light * (3.0 * inputGlow);
    c += vec3(max(dot(c, vec3(0.3333)) - 1.0, 0.0));
    gl_FragColor = vec4(clamp(c, 0.0, 1.0), 1.0);
}
