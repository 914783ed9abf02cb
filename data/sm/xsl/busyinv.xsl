<?xml version="1.0" encoding="UTF-8"?>
<!--
  The lite repository's answer to SRExtendSoftwareInventory while its catalog is rebuilt: the
  caller's softwareInventory unchanged, with an element "busy" naming this repository and the
  time of the answer, so the caller shows its inventory without offered versions and asks
  again later. Input: the caller's method document. Parameters: repository (host name) and
  created_dt (UTC time).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>
  <xsl:param name="repository"/>
  <xsl:param name="created_dt"/>

  <xsl:template match="/">
    <method name="SRExtendSoftwareInventory" type="response">
      <output result="1">
        <xsl:variable name="inventory" select="(//softwareInventory)[1]"/>
        <softwareInventory>
          <xsl:copy-of select="$inventory/@*"/>
          <xsl:copy-of select="$inventory/node()[not(self::busy)]"/>
          <busy>
            <xsl:attribute name="repository">
              <xsl:call-template name="plain"><xsl:with-param name="text" select="$repository"/></xsl:call-template>
            </xsl:attribute>
            <xsl:attribute name="created_dt">
              <xsl:call-template name="plain"><xsl:with-param name="text" select="$created_dt"/></xsl:call-template>
            </xsl:attribute>
          </busy>
        </softwareInventory>
      </output>
    </method>
  </xsl:template>
</xsl:stylesheet>
