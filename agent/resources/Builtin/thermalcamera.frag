#version 120
#extension GL_ARB_texture_rectangle : enable
// Thermal Camera: a heat ramp, black through blue, purple, red and yellow to white, over the shrunk brightness.
uniform sampler2DRect heat;     // the brightness at a quarter of the size, stretched back
uniform float inputSensitivity; // 0.5 to 3: how far the ramp spreads around the middle
uniform float inputHeat;        // -0.5 to 0.5: the whole scene colder or hotter

void main() {
    vec4 h = texture2DRect(heat, gl_TexCoord[0].st);
    float t = h.a > 0.0 ? h.r / h.a : 0.0;
    t = clamp((t - 0.5) * inputSensitivity + 0.5 + inputHeat, 0.0, 1.0);
    vec3 ramp = vec3(smoothstep(0.2, 0.55, t),
                     smoothstep(0.5, 0.85, t),
                     smoothstep(0.0, 0.2, t) * (1.0 - smoothstep(0.3, 0.55, t)) + smoothstep(0.85, 1.0, t));
    gl_FragColor = vec4(ramp * h.a, h.a);
}
